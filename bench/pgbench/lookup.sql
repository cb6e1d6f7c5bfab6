\set id random(1, 1000)
select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id where i.id = :id;
